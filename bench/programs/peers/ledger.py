n = @N@
t = [[0.0] * (n + 1) for _ in range(13)]
c = [[0.0] * (n + 1) for _ in range(13)]
for k in range(1, n + 1):
    for m in range(1, 13):
        t[m][k] = ((k * 7 + m * 13) % 1000) / 100
g = 0.0
for p in range(1, 11):
    for k in range(1, n + 1):
        r = 0.0
        for m in range(1, 13):
            r = r + t[m][k]
            c[m][k] = r
        g = g + r - c[6][k]
print("%.0f" % (g * 100))
