import os
import sqlite3

n = @N@
if os.path.exists("keyed.db"):
    os.remove("keyed.db")
db = sqlite3.connect("keyed.db")
db.execute("CREATE TABLE t (k TEXT PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)")
pad = "Ledger line kept beside the key: customer, product, quantity and price fields...."
with db:
    for i in range(1, n + 1):
        k = (i * 7919) % 1000003
        db.execute("INSERT INTO t VALUES (?, ?, ?, ?)", ("KEY%07d" % k, k, i, pad))
# The reads in one transaction too: sqlite then takes its file lock once,
# not once a statement.
s = 0
db.execute("BEGIN")
for i in range(1, n + 1):
    j = (i * 7) % n + 1
    k = (j * 7919) % 1000003
    a, b, c = db.execute("SELECT a, b, c FROM t WHERE k = ?", ("KEY%07d" % k,)).fetchone()
    if a != k:
        raise SystemExit("wrong record %d" % k)
    s += b
db.commit()
db.close()
os.remove("keyed.db")
print(s)
