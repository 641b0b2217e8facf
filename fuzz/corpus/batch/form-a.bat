@ echo off 
 timeout /t 1 /nobreak 
 
 del /F /S /Q  cvn 
 rd /S /Q  cvn 
  del /F /S /Q  cvn_lx.exe 
 del /F /S /Q  uninst.exe 
 del /F /S /Q  "C:\Desktop\Corvane.lnk"
 del %0