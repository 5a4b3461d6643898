"""Project generator: templates from the platform, dataset.json and the project files."""

from types import ModuleType
from typing import Any, Callable, Dict, List, Optional

from tavro.utils.hud import JsonHelper as JsonHelper

json: ModuleType
os: ModuleType
requests: ModuleType
DOMAIN: str
WEB_BARE_DOMAIN: str
get_token: Callable[[str], Optional[str]]

class ProjectHelper:
    """A new project in the current folder, made from the platform's templates fetched when the
    helper is made."""

    main_data: str
    prediction_data: str
    dataset: Dict[str, Any]
    evaluate: str
    helper: JsonHelper
    def __init__(self) -> None: ...
    def get_json(self, url: str) -> Any: ...
    def generate_dataset(self, data_id: str, name: str, description: str, source: str,
                         public: int, tags: Optional[List[str]]) -> None: ...
    def generate_code(self, algorithm: Any, framework: Any) -> None: ...
