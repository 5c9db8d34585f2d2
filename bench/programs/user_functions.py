def fna(x):
    return x * 2 + 1


def fnb(x, y, z):
    return x * y + z


s = 0
for i in range(1, 300001):
    s = s + fna(i)
t = 0
for i in range(1, 300001):
    t = t + fnb(i, 2, 1)
u = 0
for i in range(1, 300001):
    u = u + i * 2 + 1
print(s)
print(t)
print(u)
