# The record work of datanames.bas: a 35-byte record with a right-justified
# 20-byte text, a 5-byte big-endian amount with two implied decimals, a
# 4-byte day number counted from 1900 and a decade-coded date.
import datetime
from decimal import Decimal

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
BASE_YEAR = 1900
DAY_1900 = 693597
rec = bytearray(b" " * 35)


def put_text(value):
    rec[0:20] = value.rjust(20)[-20:].encode()


def put_amount(value):
    rec[20:25] = int((value * 100).to_integral_value()).to_bytes(5, "big", signed=True)


def get_amount():
    return Decimal(int.from_bytes(rec[20:25], "big", signed=True)) / 100


def put_day(day):
    # Day numbers are python ordinals + 2 (the calendar switch of 1752).
    datetime.date.fromordinal(day - 2)
    rec[25:29] = (day - DAY_1900).to_bytes(4, "big", signed=True)


def get_day():
    return int.from_bytes(rec[25:29], "big", signed=True) + DAY_1900


def put_date2(text):
    datetime.date(int(text[0:4]), int(text[4:6]), int(text[6:8]))
    year = int(text[0:4])
    rec[29:35] = (ALPHABET[(year - BASE_YEAR) // 10] + str(year % 10) + text[4:8]).encode()


def get_date2():
    t = rec[29:35].decode()
    if t[0].isdigit():
        return t
    return "%04d" % (BASE_YEAR + 10 * ALPHABET.index(t[0]) + int(t[1])) + t[2:]


s = Decimal(0)
x = ""
for i in range(1, 100001):
    put_text("CUSTOMER NAME")
    put_amount(Decimal(i) / 100)
    put_day(730000 + i)
    put_date2("20050612")
    s = s + get_amount() + get_day() - 730000
    x = rec[0:20].decode() + get_date2()
print(s, x)
