10 REM Day numbers with a time of day: at precision 127 the day number gets
20 REM hour/24, minute/1440, second/86400 and microseconds/86400000000 added
30 REM in turn, each quotient of the language's own division, each addition
40 REM rounding the smaller addend digit by digit.
50 REM
60 REM 6926-01-09 22:42 is day 2529315. 22/24 (short division, 13 digits)
70 REM is .9166666666667; the sum keeps 14 digits: the day goes up seven
80 REM places (25293150000000E-7) and the quotient down six, one rounded
90 REM step each (9166666666667 -> ... -> 9166667): 2529315.9166667. 42/1440
100 REM is .0291666666667 (12 digits); down six steps it is 291667:
110 REM 25293159166667 + 291667 = 25293159458334, 2529315.9458334 (the exact
120 REM time would give ...8333).
130 REM
140 REM 03-JAN-8206 03:26:28 is day 2996819. 3/24 = .125: 2996819.125.
150 REM 26/1440 = .0180555555556 (12 digits, E-13); the sum is scaled to E-7,
160 REM the quotient rounds down in six steps to 180556: 2996819.1430556.
170 REM 28/86400 (long division, 14 digits) = .00032407407407407; ten
180 REM rounded steps (...4074|07 -> ... -> 3241) give 2996819.1433797.
190 REM
200 PRINT "6926-01-09 22:42"," -> ",DTN("6926-01-09 22:42","YYYY-MM-DD HH:MI")
210 PRINT "03-JAN-8206 03:26:28"," -> ",DTN("03-JAN-8206 03:26:28")
220 PRINT "01:00 PM"," -> ",DTN("01:00 PM","HH:MI AM")
230 PRINT "12:00 AM"," -> ",DTN("12:00 AM","HH:MI AM")
240 PRINT "12:30 PM"," -> ",DTN("12:30 PM","HH:MI AM")
250 PRINT "00:00:01"," -> ",DTN("00:00:01","HH:MI:SS")
260 PRINT "23:59:59"," -> ",DTN("23:59:59","HH:MI:SS")
270 PRINT "2024-02-29 13:45:07.250000"," -> ",DTN("2024-02-29 13:45:07.250000","YYYY-MM-DD HH:MI:SS.SSSSSS")
280 PRINT "1752-09-14 06:00:00"," -> ",DTN("1752-09-14 06:00:00","YYYY-MM-DD HH:MI:SS")
290 PRINT "9999-12-31 23:59:59"," -> ",DTN("9999-12-31 23:59:59","YYYY-MM-DD HH:MI:SS")
300 PRINT "-0045-03-15 18:00"," -> ",DTN("-0045-03-15 18:00","YYYY-MM-DD HH:MI")
310 PRINT "31-DEC-1899 00:00:00.000001"," -> ",DTN("31-DEC-1899 00:00:00.000001","DD-MON-YYYY HH:MI:SS.SSSSSS")
320 PRINT "01-JAN-2000 12:34:56"," -> ",DTN("01-JAN-2000 12:34:56")
330 PRINT "4001-10-28 02:16:07.519501"," -> ",DTN("4001-10-28 02:16:07.519501","YYYY-MM-DD HH:MI:SS.SSSSSS")
PRECISION 127
RUN
