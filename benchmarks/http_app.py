"""FastAPI application served by uvicorn for the HTTP benchmark.

The model of BENCH_WIDTH sections (see models.py) gets the package's router under
/cfg and, as the baseline, a bare endpoint that validates the same body as the model
and returns its model_dump(). The bare endpoint is an ordinary function like the
router's handlers, so both run on the same worker threads.
"""
import os

from fastapi import Body, FastAPI

from models import make_root_model

Model = make_root_model(int(os.environ.get("BENCH_WIDTH", "1")))

app = FastAPI()
app.include_router(Model.get_api_router(prefix="/cfg"))


@app.post("/bare/")
def bare(data: Model = Body(...)):
    return data.model_dump()
