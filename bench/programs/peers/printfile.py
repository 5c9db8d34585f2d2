total = 0
a = ""
with open("ledger.txt", "w") as f:
    for i in range(1, @N@ + 1):
        q = i % 12 + 1
        c = q * ((i * 37) % 10000)
        a = "INV{:06d} {:2d} {:>9}".format(i, q, "{:,}.{:02d}".format(c // 100, c % 100))
        f.write(a + "\n")
        total = total + len(a)
print(total, a)
