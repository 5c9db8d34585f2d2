PRINT API("libc.so.6","abs",-5)
A$=API("libc.so.6","strerror",2); PRINT A$
X=API("libc.so.6","strlen","HELLO"); PRINT X
X=API("libvellum-missing.so","abs",1)
X=API("libc.so.6","vellum_missing",1)
X=API("libc.so.6","abs",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21)
XCALL "abs"
XCALL "abs","V:L","HELLO"
XCALL "abs","V",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21
B=-5; XCALL "abs","D:LU",B
XCALL "abs","Q:L",B
