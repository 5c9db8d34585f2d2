n = @N@
a = [[0.0] * (n + 1) for _ in range(n + 1)]
b = [[0.0] * (n + 1) for _ in range(n + 1)]
c = [[0.0] * (n + 1) for _ in range(n + 1)]
for i in range(1, n + 1):
    for j in range(1, n + 1):
        a[i][j] = (i + j) % 7
        b[i][j] = (i * j) % 5
for i in range(1, n + 1):
    for j in range(1, n + 1):
        s = 0
        for k in range(1, n + 1):
            s = s + a[i][k] * b[k][j]
        c[i][j] = s
t = 0
for i in range(1, n + 1):
    t = t + c[i][i] + c[i][n + 1 - i]
print("%.0f" % t)
