g = {}
for i in range(1, 1001):
    g["G" + str(i)] = str(i)
s = 0
for j in range(1, 51):
    for i in range(1, 1001):
        s = s + int(g["G" + str(i)])
        g["G" + str(i)] = str(i + j)
print(s)
