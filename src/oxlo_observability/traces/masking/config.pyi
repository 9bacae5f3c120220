import logging
import re
from collections.abc import Callable
from dataclasses import dataclass
from enum import Enum
from typing import Final, Literal, Self, TypeAlias

logger: logging.Logger
_VALID_RULE_NAME: Final[re.Pattern[str]]

class MaskingMode(Enum):
    FAIL_CLOSED = "fail_closed"
    FAIL_OPEN = "fail_open"

@dataclass(frozen=True, kw_only=True)
class MaskingPatternSource:
    kind: Literal["rule", "deny_field"]
    pattern: str

@dataclass(frozen=True, kw_only=True)
class MaskingFailureGroup:
    source: MaskingPatternSource | None
    error_type: str
    error_message: str
    count: int
    exception: Exception

@dataclass(frozen=True, kw_only=True)
class MaskingReport:
    mode: MaskingMode
    groups: tuple[MaskingFailureGroup, ...]
    @property
    def total_failures(self) -> int: ...

OnReportHook: TypeAlias = Callable[[MaskingReport], None]

def masking_config_default_on_report(report: MaskingReport) -> None: ...

@dataclass(frozen=True, kw_only=True)
class MaskingRule:
    name: str
    pattern: str
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, kw_only=True)
class CompiledMaskingRule:
    name: str
    pattern: re.Pattern[str]
    placeholder: str
    @classmethod
    def from_masking_rule(cls, rule: MaskingRule) -> Self: ...

class BuiltInMaskingRule:
    PRIVATE_KEY_BLOCK: Final[MaskingRule]
    AUTHORIZATION_HEADER: Final[MaskingRule]
    BEARER_TOKEN: Final[MaskingRule]
    BASIC_CREDENTIALS: Final[MaskingRule]
    AWS_SECRET_KEY: Final[MaskingRule]
    AWS_SIGV4_QS: Final[MaskingRule]
    AWS_ACCESS_KEY_ID: Final[MaskingRule]
    GITHUB_PAT_FINE: Final[MaskingRule]
    GITHUB_PAT_CLASSIC: Final[MaskingRule]
    GOOGLE_OAUTH_SECRET: Final[MaskingRule]
    GOOGLE_API_KEY: Final[MaskingRule]
    OPENAI_KEY: Final[MaskingRule]
    ANTHROPIC_KEY: Final[MaskingRule]
    OPENROUTER_KEY: Final[MaskingRule]
    E2B_KEY: Final[MaskingRule]
    SLACK_TOKEN: Final[MaskingRule]
    HUGGINGFACE_TOKEN: Final[MaskingRule]
    JWT: Final[MaskingRule]
    FERNET_TOKEN: Final[MaskingRule]
    FERNET_B64_WRAPPED: Final[MaskingRule]
    CONN_STRING_CREDS: Final[MaskingRule]
    GENERIC_CREDENTIAL_KV: Final[MaskingRule]
    ID_NPWP: Final[MaskingRule]
    ID_NIK_CONTEXT: Final[MaskingRule]
    EMAIL: Final[MaskingRule]
    ID_MOBILE: Final[MaskingRule]
    CARD_LIKE_LUHN: Final[MaskingRule]
    IPV4: Final[MaskingRule]

DEFAULT_RULES: Final[tuple[MaskingRule, ...]]

@dataclass(frozen=True, kw_only=True)
class DenyFields:
    fields: tuple[str, ...] = ()
    mask: str = "[Redacted]"

@dataclass(frozen=True, kw_only=True)
class CompiledDenyFields:
    fields: tuple[re.Pattern[str], ...]
    mask: str
    @classmethod
    def from_deny_fields(cls, deny_fields: DenyFields) -> Self: ...

EMPTY_DENY_FIELDS: Final[DenyFields]

@dataclass(frozen=True, kw_only=True)
class MaskingConfig:
    rules: tuple[MaskingRule, ...] = ...
    deny_fields: DenyFields = ...
    mode: MaskingMode = MaskingMode.FAIL_CLOSED
    on_report: OnReportHook | None = ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, kw_only=True)
class CompiledMaskingConfig:
    rules: tuple[CompiledMaskingRule, ...]
    deny_fields: CompiledDenyFields
    mode: MaskingMode
    on_report: OnReportHook | None
    @classmethod
    def from_masking_config(cls, config: MaskingConfig) -> Self: ...

DEFAULT_MASKING_CONFIG: Final[MaskingConfig]
