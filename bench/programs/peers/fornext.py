x = 0.0
for i in range(1, @N@ + 1):
    x = x + 1.5 * i
print("%.0f" % x)
