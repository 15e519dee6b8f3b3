namespace ko {}
