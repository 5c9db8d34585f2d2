f = [0] * 200001
c = 0
for i in range(2, 200001):
    if f[i] != 0:
        continue
    c = c + 1
    for j in range(i + i, 200001, i):
        f[j] = 1
print(c)
