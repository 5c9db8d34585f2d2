// Lines that once broke the round trip, one or more for each cause that was
// mended: the listing they must give and, where the compiler's side was
// mended, the statement code (through the 0xF2 that ends it). Every line
// must also compile back from its listing to the same image.
#include <gtest/gtest.h>

#include <string>

#include "tests/language/roundtrip_util.h"
#include "values/values.h"

namespace {

struct MendedCase {
  const char* source;   // without the line number 100
  const char* listing;  // LST( of the compiled line
  const char* code;     // leading image bytes in hexadecimal, "" when not pinned
};

const MendedCase kCases[] = {
    // A level ends in a relation only when the relation stands at its top:
    // a string relation inside arithmetic leaves the truth test in place,
    // with or without parentheses around it.
    {"ESCAPE WHEN UNT+DATESTRINGS LIKE \"A*\"", "00100 ESCAPE WHEN UNT+(DATESTRINGS LIKE \"A*\")",
     "00648E7B9E8DC6E302412A8DB15E8DBAF2"},
    {"IF X+A$=\"Y\" THEN Z=1", "00100 IF X+(A$=\"Y\") THEN LET Z=1", "00648E58C80001CC0002E30159545E8DBAE7"},
    {"IF -A$=\"X\" THEN Z=1", "00100 IF -(A$=\"X\") THEN LET Z=1", "00648E58CC0001E3015854608DBAE7"},
    {"ERASE NTD(PSZ AND ERRBUF LIKE DIR**ARGC)", "00100 ERASE NTD(PSZ AND (ERRBUF LIKE DIR)**ARGC)",
     "006418958DBA000B8DD88DC48DB18DCE5A8DBAE3008DA9F2"},
    // ordinary string conditions keep their code
    {"IF A$=\"X\" THEN Z=1", "00100 IF A$=\"X\" THEN LET Z=1", "00648E58CC0001E3015854E7EB0049CA0002EB01F2"},
    {"IF A$=\"X\" AND B$=\"Y\" THEN Z=1", "00100 IF A$=\"X\" AND B$=\"Y\" THEN LET Z=1",
     "00648E58CC0001E30158540007CC0002E3015954E7EB0049CA0003EB01F2"},
    // a string value standing for a number takes the truth test before AND
    // (its skip word once followed the value directly)
    {"#FMT1.DN(SEP AND ARGC-CDN LIKE PFL(CDS,X$))=ARGC", "00100 LET #FMT1.DN(SEP AND ARGC-(CDN LIKE PFL(CDS,X$)))=ARGC",
     "0064499A8DBA0010"},
    // parentheses that would read back as an AND/OR group are not written
    // around a relation that binds to the operand before it
    {"WHILE #FMT1.DN LIKE INF(ERR OR TCB(#FMT1.DN),ARGC)", "00100 WHILE #FMT1.DN LIKE INF(ERR OR TCB(#FMT1.DN),ARGC)",
     ""},
    {"#FMT1.DN=IND(ERR(A OR B)=ALL FNB$(1)+CDS**2)", "00100 LET #FMT1.DN=IND(ERR(A OR B)= ALL FNB$(1)+CDS**2)", ""},
    // LIKE and =ALL take the operand just before them
    {"#FMT1.DN=(A-B) LIKE CDS", "00100 LET #FMT1.DN=(A-B) LIKE CDS", ""},
    {"#FMT1.DN=(-A) LIKE CDS", "00100 LET #FMT1.DN=(-A) LIKE CDS", ""},
    {"#FMT1.DN=CMASK=CDS=ALL CDS AND ARGC", "00100 LET #FMT1.DN=CMASK=CDS= ALL CDS AND ARGC", ""},
    // no unary minus right after an arithmetic operator
    {"X=TIM+(-UNT**ARGC)", "00100 LET X=TIM+(-UNT)**ARGC", ""},
    // the AND/OR look-ahead counts brackets with parentheses
    {"X=UNT/(TOTAL%[ALL) AND ARGC)", "00100 LET X=UNT/(TOTAL%[ALL] AND ARGC)",
     "006449CA00019E50A4C8E0028DBA00048DCE8DBA515BF2"},
    {"X=(K_2(ALL]) OR ARGC", "00100 LET X=K_2[ALL] OR ARGC", "006449CA0001C8E0028DBA40048DCE8DBAF2"},
    // and takes a number before the word as it takes a blank
    {"X=(5OR 3)*2", "00100 LET X=(5 OR 3)*2", "006449CA000150EB058DBA4004EB038DBA51EB025CF2"},
    // the 0x51 bytes the compiler drops at the end of a condition: the group
    // still opens at its first operand
    {"IF A AND (B OR C) THEN Z=1", "00100 IF A AND (B OR C) THEN LET Z=1",
     "00648E58C800018DBA000F50C800028DBA4005C800038DBA8DBAE7"},
    {"IF A AND (B OR (C AND D)) THEN Z=1", "00100 IF A AND (B OR (C AND D)) THEN LET Z=1", ""},
    {"WHILE A AND (B OR C=1)", "00100 WHILE A AND (B OR C=1)", ""},
    {"X=A AND (B OR C)", "00100 LET X=A AND (B OR C)", ""},
    {"WHILE PTN;INPUT((FDT OR ERC))", "00100 WHILE PTN; INPUT ((FDT OR ERC))", ""},
    {"IF A THEN PRINT (1)(A OR B),(C AND D) FI;X=(A OR B)",
     "00100 IF A THEN PRINT (1) (A OR B),(C AND D) FI; LET X=(A OR B)", ""},
    // a LIKE or =ALL after a numeric operand takes its truth test bare (in
    // parentheses "X OR (" would read as XOR()
    {"#FMT1.DN=A OR X OR SQR(ARGC)=ALL CDS", "00100 LET #FMT1.DN=A OR X OR SQR(ARGC)= ALL CDS", ""},
    {"IF (#FMT1.DN LIKE \"X\") THEN Z=1", "00100 IF #FMT1.DN LIKE \"X\" THEN LET Z=1", ""},
    {"#FMT1.DN(A[FMTNL=ALL CDS/ARGC])=1", "00100 LET #FMT1.DN(A[FMTNL= ALL CDS/ARGC])=1", ""},
    // the lexer reads "X OR (" as XOR(: the name keeps parentheses
    {"IF (X) OR (B AND C) THEN Z=1", "00100 IF (X) OR (B AND C) THEN LET Z=1", ""},
    {"Z=A+I OR CDS LIKE PGN*UNT", "00100 LET Z=A+(I) OR (CDS LIKE PGN)*UNT", ""},
    // an item's format before IOL=, the LEN= group, DIM ranges with a length
    {"INPUT IOL=B,B:PR3(PGN+CDS,CDS),IOL=B", "00100 INPUT IOL=B,B:PR3(PGN+CDS,CDS),IOL=B", ""},
    {"IOLIST 18966:FMTNL,IOL=K_2", "00100 IOLIST 18966:FMTNL,IOL=K_2", ""},
    {"INPUT EDT \"CS\":(LEN=B,ARGC)", "00100 INPUT EDT \"CS\":(LEN=B,ARGC)", ""},
    {"DIM X$[1:2](5),Y$[1:2,3](4)", "00100 DIM X$[1:2](5),Y$[1:2,3](4)", ""},
    {"DIM TOTAL$[K_2:RND(Z%[CDN>ARGC))]", "00100 DIM TOTAL$[K_2:RND(Z%[CDN>ARGC])]", ""},
    {"DIM X[1:A[2,3]],Y$[B[1]:4](A[1])", "00100 DIM X[1:A[2,3]],Y$[B[1]:4](A[1])", ""},
    // the short form of SET TRACEMODE before FI
    {"IF PSZ THEN STM TFF(CDS),ERR=TOTAL FI", "00100 IF PSZ THEN STM TFF(CDS),ERR=TOTAL FI", ""},
    // a WIN( query nested in another's argument marks its own query byte
    {"X$=WIN(GET,WIN(GETCURSOR))", "00100 LET X$=WIN(GET,WIN(GET CURSOR))", "006449CE0001EB83EB01EB018DB0EB028DB0F2"},
    // a string relation that is a whole argument or subscript keeps its
    // parentheses; a variable named like a string keyword is no string
    {"X=IND((PRM=\"A\"))", "00100 LET X=IND((PRM=\"A\"))", ""},
    {"FIND Z[(SYS=ALL MNE(CDS))]", "00100 FIND Z[(SYS= ALL MNE(CDS))]", ""},
    {"X=FNA((PRM=CDS))", "00100 LET X=FNA((PRM=CDS))", ""},
    {"WRITE(FMTNL>API(SDX(CDS),CDS))", "00100 WRITE (FMTNL>API(SDX(CDS),CDS))", ""},
    {"IOLIST(PRM LIKE PR9(CDS))", "00100 IOLIST (PRM LIKE PR9(CDS))", ""},
    // a string operand standing for a number in a subscript or a channel
    {"BEGIN;EXTRACTRECORD #FMT1.DN(SGN(IND((CDS))))", "00100 BEGIN; EXTRACT RECORD #FMT1.DN(SGN(IND((CDS))))", ""},
    {"WHILE PTN;#FMT1.DN(ATQ(B%[(CDS)),ARGC))=CDN", "00100 WHILE PTN; LET #FMT1.DN(ATQ(B%[(CDS)],ARGC))=CDN", ""},
    {"DIM X$(B,FNB$($$))", "00100 DIM X$(B,FNB$($$))", ""},
    // a string operand compared as a number stood in parentheses of its own
    {"#FMT1.DN=FNB$((TSM)=>ARGC,CDS)", "00100 LET #FMT1.DN=FNB$((TSM)>=ARGC,CDS)", ""},
    {"#FMT1.DN(B$+OCH LIKE FMTNL LIKE CDS)=1", "00100 LET #FMT1.DN(B$+OCH LIKE FMTNL LIKE CDS)=1", ""},
    // a string operand of a numeric operator, or of AND/OR in a statement
    // argument, keeps its parentheses (bare, CMASK or PGN would be read as
    // a numeric variable and a concatenation would take the operator's
    // right operand)
    {"#FMT1.DN=FID((CMASK)^ARGC)", "00100 LET #FMT1.DN=FID((CMASK)**ARGC)", ""},
    {"#FMT1.DN=SSZ((PGN+CDS^ARGC))", "00100 LET #FMT1.DN=SSZ((PGN+CDS)**ARGC)", ""},
    {"#FMT1.DN=2*(\"HELLO\")<=TOTAL", "00100 LET #FMT1.DN=2*(\"HELLO\")<=TOTAL", ""},
    {"INPUT RECORD #1.N;CALL CDS,(CDS)AND D", "00100 INPUT RECORD #1.N; CALL CDS,(CDS) AND D", ""},
    // numeric arguments read through a rule of their own
    {"#FMT1.DN=SSZ((PAD(CDS,2)))", "00100 LET #FMT1.DN=SSZ((PAD(CDS,2)))", ""},
    {"#FMT1.DN=LOG(1,(CDS))+MAX((CDS),1)", "00100 LET #FMT1.DN=LOG(1,(CDS))+MAX((CDS),1)", ""},
    // only a second argument the compiler fills in is left out, and
    // DIM('s fill not before ERC=
    {"#FMT1.DN=DIM(CDS,\" \")+CRC(CDS,\"\")", "00100 LET #FMT1.DN=DIM(CDS)+CRC(CDS)", ""},
    {"#FMT1.DN=DIM(CDS,\" \",ERC=1)", "00100 LET #FMT1.DN=DIM(CDS,\" \",ERC=1)", ""},
    {"#FMT1.DN=BIN(CDS,\"\")", "00100 LET #FMT1.DN=BIN(CDS,\"\")", ""},
    // a LIKE led by an ordinary variable keeps its parentheses before "+"
    {"#FMT1.DN=3/(N1 LIKE CDS)+2", "00100 LET #FMT1.DN=3/(N1 LIKE CDS)+2", ""},
    {"INPUTRECORD#1.N((((C*Z%=ALL CDS)+C)))", "00100 INPUT RECORD #1.N(C*(Z%= ALL CDS)+C)", ""},
    // a line number or label inside a LEN= form or a reference group that
    // belongs to a function is an operand, not a group entry
    {"INPUT 'CS':(LEN=(HSA(C,ERR=L)),C)", "00100 INPUT 'CS':(LEN=HSA(C,ERR=L),C)", ""},
    {"INPUT IOL=Z,X$:(TBL(HSH(CDS),TBL=K_2)=5)", "00100 INPUT IOL=Z,X$:(TBL(HSH(CDS),TBL=K_2)=00005)", ""},
    {"INPUT A%[ALL):(NEA(CDS,1,ERR=2)AND CDN)", "00100 INPUT A%[ALL]:(NEA(CDS,1,ERR=00002) AND CDN)", ""},
    {"INPUT X$:(\"A\"=100,\"B\"=L)", "00100 INPUT X$:(\"A\"=00100,\"B\"=L)", ""},
    // =: splices the target's text in front of what follows, and a variable
    // named like a string keyword keeps the parentheses of its relation
    {"#FMT1.DN=:CHR(A)", "00100 LET #FMT1.DN=#FMT1.DNCHR(A)", ""},
    {"X=(FMTNL=CDS)/2", "00100 LET X=(FMTNL=CDS)/2", ""},
    // a string compared as a number on the right keeps its parentheses, and
    // a relation ending in a string keeps its own before another relation
    {"EXTRACTRECORD#1.N((A=(CDS)=9))", "00100 EXTRACT RECORD #1.N(A=(CDS)=9)", ""},
    {"!FID((FID(C)=DATESTRINGS)=T OR G)", "00100 SYSTEM FID((FID(C)=DATESTRINGS)=T OR G)", ""},
    // after a WHILE the compiler drops a group's closing byte in front of
    // the statement option that takes the group as its value
    {"WHILE P;LOGCLOSE,ERC=(S AND M)", "00100 WHILE P; LOG CLOSE ,ERC=(S AND M)", ""},
    // a LIKE as a channel keeps parentheses of its own unless its text
    // holds AND or OR: there they would read back as a condition group
    {"EXTRACTRECORD #FMT1.DN;UNLOCK((TIM OR ARGC)LIKE CDS)",
     "00100 EXTRACT RECORD #FMT1.DN; UNLOCK ((TIM OR ARGC) LIKE CDS)", ""},
    {"EXTRACTRECORD #FMT1.DN;UNLOCK(MOD(TIM OR ARGC,1)LIKE CDS)",
     "00100 EXTRACT RECORD #FMT1.DN; UNLOCK (MOD(TIM OR ARGC,1) LIKE CDS)", ""},
    {"EXTRACTRECORD #FMT1.DN;UNLOCK(MOD(TIM,ARGC)LIKE CDS)",
     "00100 EXTRACT RECORD #FMT1.DN; UNLOCK ((MOD(TIM,ARGC) LIKE CDS))", ""},
    // a relation led by a string but ending in a comparison with a number
    // is no string relation: before LIKE or =ALL it keeps its parentheses
    {"WHILE LOG((FMT(#FMT1.DN)LIKE CDS<>ARGC)=ALL DATEMASK AND ARGC)",
     "00100 WHILE LOG((FMT(#FMT1.DN) LIKE CDS<>ARGC)= ALL DATEMASK AND ARGC)", ""},
    {"#FMT1.DN=(CGV(PGN+CDS)+HOTKEY=ALL DIR LIKE PCK(ARGC,ARGC)<MOD(ARGC,ARGC)=ALL CDS)LIKE LST(CDS)",
     "00100 LET #FMT1.DN=(CGV(PGN+CDS)+HOTKEY= ALL DIR LIKE PCK(ARGC,ARGC)<(MOD(ARGC,ARGC)= ALL CDS)) LIKE LST(CDS)",
     ""},
    // (a data name on the right may be a string: the relation stays bare)
    {"IF \"HELLO\"+HOTKEY>=#FMT1.DN=ALL CDS THEN Z=1",
     "00100 IF \"HELLO\"+HOTKEY>=#FMT1.DN= ALL CDS THEN LET Z=1", ""},
    // the first item of an INPUT does not begin with "(" (its channel): a
    // LIKE or =ALL with a concatenation on its right stays bare before "**"
    {"READRECORD #FMT1.DN(1);INPUT #FMT1.DN=ALL FID(ARGC)+CDS**ARGC",
     "00100 READ RECORD #FMT1.DN(1); INPUT #FMT1.DN= ALL FID(ARGC)+CDS**ARGC", ""},
    {"READRECORD #FMT1.DN(1);INPUT #FMT1.DN=ALL PR0(CDS,UNT,SYS,CDN,#FMT1.DN)=ALL FID(ARGC)+CDS**ARGC",
     "00100 READ RECORD #FMT1.DN(1); INPUT #FMT1.DN= ALL PR0(CDS,UNT,SYS,CDN,#FMT1.DN)= ALL FID(ARGC)+CDS**ARGC", ""},
};

class RoundTripMended : public ::testing::Test {
 protected:
  void SetUp() override { val_session_init(4u << 20, 256u << 10, 64u << 10); }
  void TearDown() override { val_session_free(); }
};

TEST_F(RoundTripMended, EachCauseListsAndCompilesBack) {
  for (const MendedCase& c : kCases) {
    SCOPED_TRACE(c.source);
    const std::string src = std::string("100 ") + c.source;
    const std::string code = rt_hex(rt_cpl(src));
    if (c.code[0] != '\0') {
      EXPECT_EQ(code.substr(0, std::string(c.code).size()), c.code);
    }
    RoundTripResult r = rt_check(src);
    ASSERT_TRUE(r.compiled);
    EXPECT_FALSE(r.unreadable);
    EXPECT_TRUE(r.ok) << r.detail;
    EXPECT_EQ(r.text, c.listing);
  }
}

}  // namespace
