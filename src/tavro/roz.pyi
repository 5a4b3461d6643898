"""Cluster jobs: training runs, notebook and model services on the OpenPAI cluster."""

import json as json
import time as time
from typing import Any, Dict

import requests as requests
from urllib.parse import quote as quote

from tavro.aisdk import ClusterList as ClusterList
from tavro.utils.wux import login as login

class PAI:
    user: Any
    sdk: Dict[str, Any]
    client: Any
    token: Any
    def __init__(
        self,
        user: str,
        password: str,
        token: Any = "",
        host: str = ...,
        cluster_alias: str = "tavro",
    ) -> None: ...
    def train(
        self,
        data_id: Any,
        git_url: str,
        run: str = "python main.py",
        docker_image: str = ...,
        gup: Any = 1,
        cpu: Any = 10,
        memoryMB: Any = 57344,
        cluster: Any = "default",
    ) -> None: ...
    def stop_train(self, train_id: str) -> None: ...
    def get_job_list(self) -> None: ...
    def ssh(
        self,
        docker_image: str = ...,
        gup: Any = 1,
        cup: Any = 10,
        memoryMB: Any = 57344,
        service_id: Any = "default",
    ) -> None: ...
    def deploy(
        self,
        train_id: str = "",
        git: str = "",
        model: str = "",
        docker_image: str = ...,
        gup: Any = 1,
        cpu: Any = 10,
        memoryMB: Any = 57344,
        service_id: Any = "default",
    ) -> None: ...
    def monitor_job(self) -> None: ...
    def get_job_info(self, train_id: str, user: str = "") -> None: ...
    def train_user(
        self,
        train_id: str,
        url: str,
        run: str,
        docker_image: str = ...,
        gup: Any = 1,
        cpu: Any = 10,
        memoryMB: Any = 57344,
        cluster: Any = "default",
    ) -> None: ...
    def stop_user_train(self, train_id: str) -> None: ...
