REM A file this session has closed is not in use: REMSORT takes its sort
MSORT "MP","BYKEY":[1:3],24,60
ADDSORT "MP","BYNAME":[5:3]:"D",0
OPEN (1)"MP"
CLOSE (1)
REMSORT "MP",SRT="BYNAME"
OPEN (1)"MP"
X$=XFD(1,3)
PRINT "sorts: ",ASC(X$(3,1))
REM A channel that holds the file still refuses it
REMSORT "MP",SRT="BYKEY"
CLOSE (1)
ERASE "MP"
