from tavro.source.csv import C

Csv = C
