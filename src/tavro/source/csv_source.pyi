from tavro.source.csv import C as Csv

__all__ = ["Csv"]
