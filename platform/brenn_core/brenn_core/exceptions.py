"""Base error of the in-house core library."""


class BaseError(Exception):
    """Base of every in-house error.

    Subclasses may pass ``abstract=True`` in their class statement to mark a
    family root that carries no ``code`` of its own.
    """

    __abstract__ = True

    def __init_subclass__(cls, *, abstract: bool = False, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.__abstract__ = abstract

    def __init__(self, message: str) -> None:
        super().__init__(message)
