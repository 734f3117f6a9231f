"""Demo service whose configuration is described with morvane and edited in the browser.

    python demo_app.py --host 127.0.0.1 --port 8000

writes a commented example configuration beside this script (demo-config.yaml), prints the
editor's address and serves the configuration routes (and the built-in editor page) under /config.
Ctrl-C stops it.
"""
import argparse
from pathlib import Path
from typing import Dict, List, Literal, Optional

from fastapi import FastAPI
from fastapi.responses import RedirectResponse
from pydantic import Field

from morvane import ConfigLeaf, ConfigNode, add_union_field, set_doc, set_title

DEFAULT_PREFIX = "/config"
DEFAULT_EXAMPLE = Path(__file__).resolve().parent / "demo-config.yaml"


@set_title("Log retention")
class RetentionDays(ConfigLeaf):
    """How many days rotated log files are kept before they are deleted."""

    root: int = 14

    def verify_constraints(self):
        if not 1 <= self.root <= 3650:
            raise ValueError("retention must be between 1 and 3650 days")


@set_title("TLS")
class TlsConfig(ConfigNode):
    """Certificate and key that turn on HTTPS. Leave it null to serve plain HTTP."""

    cert_file: str = Field("/etc/demo/tls/cert.pem", description="PEM certificate chain")
    key_file: str = Field("/etc/demo/tls/key.pem", description="PEM private key")


@set_title("HTTP server")
class ServerConfig(ConfigNode):
    """Where the HTTP API listens and how it treats requests."""

    host: str = Field("127.0.0.1", description="Interface to bind; 0.0.0.0 listens everywhere")
    port: int = Field(8080, ge=1, le=65535, description="TCP port")
    request_timeout: float = Field(30.0, gt=0, le=300, description="Seconds before a request is aborted")
    cors_origins: List[str] = Field(["https://example.com"], description="Origins allowed to call the API from a browser")
    tls: Optional[TlsConfig] = None


@set_title("SQLite")
class SqliteBackend(ConfigNode):
    """A single database file on local disk; good for development and small sites."""

    path: str = Field("data/demo.sqlite3", min_length=1, description="Database file")
    journal_mode: Literal["wal", "delete", "truncate"] = "wal"


@set_title("PostgreSQL")
class PostgresBackend(ConfigNode):
    """A PostgreSQL server reached over the network."""

    host: str = "db.internal"
    port: int = Field(5432, ge=1, le=65535)
    user: str = "demo"
    password: str = Field("change-me", min_length=8)
    database: str = "demo"
    sslmode: Literal["disable", "prefer", "require", "verify-full"] = "prefer"


@set_title("MySQL")
class MysqlBackend(ConfigNode):
    """A MySQL or MariaDB server reached over the network."""

    host: str = "db.internal"
    port: int = Field(3306, ge=1, le=65535)
    user: str = "demo"
    password: str = Field("change-me", min_length=8)
    charset: str = "utf8mb4"


@set_title("Database")
@set_doc("""
    Where the service keeps its data, and how many connections it opens.
""")
@add_union_field("backend", [SqliteBackend, PostgresBackend, MysqlBackend], discriminator="kind",
                 field_title="Backend", field_doc="Database engine")
class DatabaseConfig(ConfigNode):
    pool_size: int = Field(5, ge=1, le=100, description="Connections kept open")
    echo_sql: bool = Field(False, description="Log every SQL statement")

    def edit_data_dict(self, data_dict):
        data_dict["database"] = {"backend": self.backend.get_title(), "pool_size": self.pool_size}


@set_title("Logging")
class LoggingConfig(ConfigNode):
    """What the service writes to its log and where."""

    level: Literal["DEBUG", "INFO", "WARNING", "ERROR"] = "INFO"
    format: str = "{time} {level} {message}"
    file: Optional[str] = Field(None, description="Log file; null logs to standard error")
    retention: RetentionDays = RetentionDays(14)


@set_title("Feature flags")
class FeatureFlags(ConfigNode):
    """Switches for features that are still being rolled out."""

    new_dashboard: bool = False
    rate_limit_per_minute: Optional[int] = Field(600, ge=1, description="Requests per client; null disables the limit")
    experiments: Dict[str, bool] = Field({"search-v2": True}, description="Named experiments and whether they are on")


@set_title("Worker")
class WorkerConfig(ConfigNode):
    """A background worker that consumes one queue."""

    name: str = Field(pattern=r"^[a-z][a-z0-9-]*$", description="Lower-case name, unique among workers")
    queue: str = "default"
    concurrency: int = Field(2, ge=1, le=64)
    schedule: Optional[str] = Field(None, description="Cron expression for periodic runs")


@set_title("In-process cache")
class MemoryCache(ConfigNode):
    """Keeps computed pages in the memory of each process."""

    max_entries: int = Field(1000, ge=1)


@set_title("Redis cache")
class RedisCache(ConfigNode):
    """Shares computed pages between processes through Redis."""

    url: str = "redis://localhost:6379/0"
    ttl_seconds: int = Field(300, ge=1)


@set_title("Demo service")
@set_doc("""
    Configuration of the demo service.
    Edit it in the browser, download it as YAML and start the service with it.
    Its data dictionary is the summary the service gathers from it for its own use (name,
    environment, worker queues, database backend), so its keys are the service's, not the fields'.
""")
@add_union_field("cache", [MemoryCache, RedisCache], field_title="Cache", field_doc="Where computed pages are kept")
class AppConfig(ConfigNode):
    name: str = Field("demo", min_length=1, max_length=40)
    environment: Literal["development", "staging", "production"] = "development"
    server: ServerConfig = ServerConfig()
    database: DatabaseConfig = DatabaseConfig(backend={"kind": "SqliteBackend"})
    logging: LoggingConfig = LoggingConfig()
    features: FeatureFlags = FeatureFlags()
    workers: List[WorkerConfig] = [WorkerConfig(name="mailer", queue="mail"),
                                   WorkerConfig(name="reports", queue="reports", concurrency=1, schedule="0 3 * * *")]

    def verify_constraints(self):
        names = [worker.name for worker in self.workers]
        if len(names) != len(set(names)):
            raise ValueError("worker names must be unique")

    # The data dictionary is the summary an application gathers from its configuration for its
    # own use (a status page, a deployment record); each node contributes its own entries.
    def edit_data_dict(self, data_dict):
        data_dict["service"] = self.name
        data_dict["environment"] = self.environment
        data_dict["workers"] = {worker.name: worker.queue for worker in self.workers}


def create_app(prefix: str = DEFAULT_PREFIX, model=AppConfig) -> FastAPI:
    """A FastAPI application serving the configuration routes of `model` under `prefix`."""
    app = FastAPI(title="morvane demo")
    app.include_router(model.get_api_router(prefix=prefix))
    editor_path = prefix.rstrip("/") + "/"
    if editor_path != "/":
        @app.get("/", include_in_schema=False)
        def go_to_editor():
            return RedirectResponse(editor_path)
    return app


def write_example(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(AppConfig.mock_with_default().model_dump_yaml(comment=True) + "\n", encoding="utf-8")
    return path


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--prefix", default=DEFAULT_PREFIX, help="URL prefix of the configuration routes")
    parser.add_argument("--example", type=Path, default=DEFAULT_EXAMPLE,
                        help="where to write the commented example configuration (default: %(default)s)")
    args = parser.parse_args(argv)

    import uvicorn

    print(f"Example configuration written to {write_example(args.example)}")
    print(f"Config editor: http://{args.host}:{args.port}{args.prefix.rstrip('/')}/")
    try:
        uvicorn.run(create_app(args.prefix), host=args.host, port=args.port)
    except KeyboardInterrupt:  # a Ctrl-C while uvicorn starts, before it handles the signal itself
        pass
    print("Demo stopped.")


if __name__ == "__main__":
    main()
