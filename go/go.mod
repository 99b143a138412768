module korvelin.example/korvelin

go 1.19
