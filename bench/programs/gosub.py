n = 0


def sub():
    global n
    n = n + 1


for i in range(1, 300001):
    sub()
print(n)
