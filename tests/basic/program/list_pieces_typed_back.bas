10 REM The listing of any line, typed back piece by piece, must give the same line, whatever the width of the terminal it was listed on, and whatever falls at the cut
20 X$="A string literal long enough to be cut into two pieces by the lister when it lists this   line, blanks and all"+"Z"
30 TOTAL=ALPHA+BETA+GAMMA+DELTA+EPSILON+ZETA+ETA+THETA+IOTA+KAPPA+LAMBDA+OMICRON+SIGMA+UPSILON
LIST
10010 REM The listing of any line, typed back piece by piece, must give the
10010: same line, whatever the width of the terminal it was listed on, and w
10010:hatever falls at the cut
10020 LET X$="A string literal long enough to be cut into two pieces by the
10020: lister when it lists this   line, blanks and all"+"Z"
10030 LET TOTAL=ALPHA+BETA+GAMMA+DELTA+EPSILON+ZETA+ETA+THETA+IOTA+KAPPA+LAM
10030:BDA+OMICRON+SIGMA+UPSILON
LIST 10010,10030
