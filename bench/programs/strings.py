a = ""
n = 0
length = 0
for i in range(1, 200001):
    a = a + "XY"
    length = length + 2
    if length > 100:
        a = a[2:]
        length = length - 2
    if a[0:2] == "XY":
        n = n + 1
print(length, n)
