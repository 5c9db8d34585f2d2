x = 0.0
i = 0


def add():
    global x
    x = x + i * 2


for i in range(1, @N@ + 1):
    add()
print("%.0f" % x)
