REM a channel opened with OPT="TEXT" describes a text file in FID( and
REM XFD(; another channel on the same file still describes the file itself
REM (XFD(,6) shown without the file's path, which a data server gives whole)
TEXT "NOTES"
OPEN (3,OPT="TEXT")"NOTES"
OPEN (4)"NOTES"
PRINT HTA(FID(3)); X$=XFD(3,6); PRINT HTA(X$(1,8)); PRINT HTA(XFD(3,10))
PRINT HTA(FID(4)); X$=XFD(4,6); PRINT HTA(X$(1,8))
DIRECT "CUST",4,10,20
OPEN (6)"CUST"
WRITE (6,KEY="K1")"FIRST"
OPEN (5,OPT="TEXT")"CUST"
PRINT HTA(FID(5)); X$=XFD(5,6); PRINT HTA(X$(1,8)); PRINT HTA(XFD(5,10))
PRINT HTA(FID(6)); X$=XFD(6,6); PRINT HTA(X$(1,8))
READ (6,KEY="K1")A$; PRINT A$
CLOSE (5)
READ (6,KEY="K1")A$; PRINT A$
PRINT HTA(FID(6))
