f = [0] * 30001
c = 0
for i in range(2, 30001):
    if f[i] != 0:
        continue
    c = c + 1
    for j in range(i + i, 30001, i):
        f[j] = 1
print(c)
