# The package's version: that of the C API library it is made for.
__version__ = "1.0.0"
