total = 0
a = ""
for i in range(1, @N@ + 1):
    a = "{:10,.2f}".format(i * 1.25)
    b = "{:03d}".format(i % 1000)
    total = total + len(a) + a.find(",") + 1 + int(b)
print(total, a.strip())
