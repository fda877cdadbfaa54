module gobwriter

go 1.19
