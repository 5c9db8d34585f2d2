s = ""
n = 0
for i in range(1, @N@ + 1):
    s = s + str(i % 97) + ","
    if len(s) > 60:
        s = s[len(s) // 2:]
    h = len(s) // 2
    t = s[h:h + min(3, len(s) - h)]
    n = n + s.find(t) + 1 + len(t)
print(len(s), n)
