from decimal import Decimal
x = Decimal(0)
k = Decimal("1.5")
for i in range(1, @N@ + 1):
    x = x + k * i
print(x.to_integral_value())
