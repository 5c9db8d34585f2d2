DIM A$[2](5)
PRINT LEN(A$[0]),"[",A$[2],"]"
A$[4]="X"
DIM B$[2](5,"*")
PRINT B$[0],"|",B$[2]
DIM C$[1,2](3,"-")
PRINT C$[1,2],LEN(C$[0,0])
DIM D$[1](65001)
DIM D$[65000](1)
DIM E$[3]
PRINT LEN(E$[1])
DIM G$[1](0,"*")
PRINT LEN(G$[1])
DIM R(2:4), S$[1](2,"="), T(1), U$[1:2](3,"+")
PRINT S$[1],"|",U$[2],"|",T(1)
U$[0]="X"
