def fn_line(q, p):
    return q * p + q % 7


def fn_disc(a):
    return int(a / 4)


s = 0
for i in range(1, @N@ + 1):
    s = s + fn_line(i, 3) - fn_disc(i)
print(s)
