a = ""
n = 0
for i in range(1, 200001):
    a = a + "XY"
    if len(a) > 100:
        a = a[2:]
    if a[0:2] == "XY":
        n = n + 1
print(len(a), n)
