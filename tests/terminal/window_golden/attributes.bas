# ATTR switches to and from the low-intensity colour; COLOR then changes
# only the saved colour; new windows take the low-intensity rules.
WINDOWCREATE (24,7,2,2)"BORDER=LG","LICOLOR=GREEN","INITCOLOR=WHITE+BACKGR+BLUE","NAME=L"
WINDOWATTR (0)
PRINT "low"
WINDOWATTR (1)
PRINT "normal"
WINDOWCOLOR (28)
PRINT "coloured"
WINDOWATTR ($00$)
WINDOWCOLOR (30)
WINDOWATTR (1)
PRINT "after"
WINDOWATTR (3)
PRINT "reverse"
=grid
# While the current window has a low-intensity colour, low-intensity
# border and fill attributes take it.
WINDOWCREATE (12,4,30,2)"BORDERATR=BG","INITATR=BG","INIT=CHAR i","BORDER=LG"
=grid
? WINDOWGETINFO (A$[ALL]) | A$[0]+A$[1]+A$[13]+A$[14]+A$[15]
? WINDOWGETINFO (A$[ALL])"NAME=L" | A$[1]+A$[2]+A$[3]+A$[12]+A$[16]+A$[17]+A$[18]+A$[19]
? WINDOWGETINFO (A$[ALL])"NAME=NOPE" | A$[0]
# A select attribute equal to the border attribute drops the highlight.
WINDOWCREATE (12,4,50,2)"BORDER=LG","SELECTATR=1","BORDERATR=1","NAME=H"
? WINDOWGETINFO (A$[ALL]) | A$[14]+A$[16]
WINDOWCREATE (12,4,50,10)"BORDER=LG","SELECTATR=RV","NAME=S"
? WINDOWGETINFO (A$[ALL]) | A$[14]+A$[16]
