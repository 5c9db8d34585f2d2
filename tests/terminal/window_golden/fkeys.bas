# Function keys: 95 for key 0 or a key beyond the terminal's, 46 past the
# end; a set shared by two windows is copied before it changes.
WINDOWFKEYS ($0103414243$)
WINDOWFKEYS ($000141$)
WINDOWFKEYS ($630141$)
WINDOWFKEYS ($010541$)
WINDOWCREATE (10,5,0,0)"NAME=A"
WINDOWCREATE (10,5,20,0)"NAME=B"
WINDOWFKEYS ($020151$)"NAME=A"
WINDOWFKEYS ($0100$)"NAME=B"
WINDOWFKEYS ("")"NAME=0"
WINDOWFKEYS ($0101$+"x")"NAME=NOPE"
