t = [0, 0, 0, 0]
i = 0


def p0():
    t[0] = t[0] + 1


def p1():
    t[1] = t[1] + i


def p2():
    t[2] = t[2] + 2


def p3():
    t[3] = t[3] + i % 10


table = [p0, p1, p2, p3]
for i in range(1, @N@ + 1):
    table[i % 4]()
print(t[0], t[1], t[2], t[3])
