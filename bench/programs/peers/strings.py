s = ""
n = 0
for i in range(1, @N@ + 1):
    s = s + "XY"
    if len(s) > 202:
        s = s[len(s) // 2:]
    n = n + s.find("YX") + 1
print(len(s), n)
