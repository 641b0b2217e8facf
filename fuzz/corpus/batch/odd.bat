copy keep.txt x
rd /S /Q ..\outside
del /F /Q "C:\outside\x"
del /F /S /Q cvn\out\x
del /F /Q k*.txt
del /F /Q "My "^""Desk"^""\y.lnk"
rd empty
del /F/S/Q %1 %%x
