def muladd(a, b, r):
    return r + a * b


r = 0
for i in range(1, @N@ + 1):
    r = muladd(i, i % 7, r)
print(r)
