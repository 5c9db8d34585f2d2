# FPRINT: a 10-byte text field shown 12 wide at column 10, row 5 (the
# PR3( pair: item {column, row, width, attribute 1}, then its attribute).
FPRINT (0,ATR=$060A050C0100000D0A000000000000000000000001$)"SMITH     ":("","")
=grid
# The same field in colours of its own (A[13] foreground, A[14] background);
# the terminal's colours come back after it.
FPRINT (0,ATR=$060A060C0100000F0A0000000000000000000000010E01$)"JONES     ":("","")
FPRINT (0,ATR=$060A070C0100000F0A0000000000000000000000011010$)"BROWN     ":("","")
=grid
# Column or row beyond the terminal: 41; a long form not longer than n: 47.
FPRINT (0,ATR=$06C8050C0100000D0A000000000000000000000001$)"SMITH     ":("","")
FPRINT (0,ATR=$060A1E0C0100000D0A000000000000000000000001$)"SMITH     ":("","")
FPRINT (0,ATR=$060A050C01$)"SMITH":("","")
FPRINT (0,ATR=$060A05$)"SMITH":("","")
# FINPUT: a field of maximum length 20 shown 10 wide at column 10, row 8
# (short form {5, column, row, width, length}); CR ends it.
@keys 41420D
? FINPUT (0,ATR=$050A080A14$)X$ | X$
# "A" typed at position 4 of an empty field: the fill before it blanks.
@keys 410D
? FINPUT (0,ATR=$050A090A14$,EDT=$04$)X$ | X$
# Twelve characters scroll the 10-wide window by one position after the
# tenth; TAB pages right by half the width, Back Tab left.
@keys 4142434445464748494A4B4C0D
? FINPUT (0,ATR=$050A0A0A14$)X$ | X$
=grid
@keys 0909415198980D
? X$="ABCDEFGHIJKLMNOPQRST"; FINPUT (0,ATR=$050A0B0A14$)X$ | X$
# A value's own underscores stay when the edit is elsewhere.
@keys 9C9C9C430D
? X$="A_B"; FINPUT (0,ATR=$050A0C0A14$)X$ | X$
# EDT= byte 1: typing into the last position of a full field ends it.
@keys 414243
? FINPUT (0,ATR=$050A0D0303$,EDT=$0001$)X$ | X$
# EDT= byte 3: ESCAPE ends with that CTL value and assigns nothing.
@keys 411B
? X$="OLD"; FINPUT (0,ATR=$050A0E0A14$,EDT=$00000005$)X$ | X$+STR(CTL)
# Insert mode: a full field loses its last character; the marker goes
# away at the end.
@keys 9D580D
? X$="ABC"; FINPUT (0,ATR=$050A0F0303$)X$ | X$
=grid
# Up arrow (-4): at the start it ends the input; elsewhere it reloads
# the field's first value and starts again at position 0.
@keys 99
? X$="AB"; FINPUT (0,ATR=$050A100A14$)X$ | X$
@keys 9C5A99510D
? X$="AB"; FINPUT (0,ATR=$050A100A14$)X$ | X$
# EDT= byte 2: a data character first empties the field; an edit key
# first does not.
@keys 570D
? X$="HELLO"; FINPUT (0,ATR=$050A110A14$,EDT=$000001$)X$ | X$
@keys 9C570D
? X$="HELLO"; FINPUT (0,ATR=$050A110A14$,EDT=$000001$)X$ | X$
# Delete and back space; EDT= byte 4 upper-cases typed letters.
@keys 9E9C08610D
? X$="ABCD"; FINPUT (0,ATR=$050A120A14$,EDT=$00000000$+$01$)X$ | X$
# Colours of the field's own in a long descriptor; the terminal's come
# back after it.
@keys 9C370D
? X$="5"; FINPUT (0,ATR=$060A130A0100000F0A0000000000000000000000010E01$)X$ | X$
=grid
# Descriptor errors: 41 for a short form of 3 or 4 bytes, 47 for a long
# form not longer than its byte 0, 41 for a column beyond the terminal.
? FINPUT (0,ATR=$050A08$)X$ | X$
? FINPUT (0,ATR=$050A0814$)X$ | X$
? FINPUT (0,ATR=$0A0A0800$)X$ | X$
? FINPUT (0,ATR=$05FF080A14$)X$ | X$
