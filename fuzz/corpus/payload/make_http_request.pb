
r2
"	sample-ms2`

endpoint/api/v1/status

methodGET

noTls 
"
headers*

Accept	2
*/*