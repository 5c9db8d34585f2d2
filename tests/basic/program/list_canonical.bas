10 let a = 1+2*(3-b)
20 if a>2 then goto 10
30 print   "x";a ,  "y"
40 for i=1 to 10 step 2 ; next i
LIST
LIST 20,30
LIST 30
