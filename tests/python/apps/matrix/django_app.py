"""Django through its ASGI handler, configured in code (no settings module).
Django speaks neither the lifespan protocol nor WebSocket."""

import django
from django.conf import settings

settings.configure(
    DEBUG=False,
    SECRET_KEY="matrix-only",
    ROOT_URLCONF=__name__,
    ALLOWED_HOSTS=["*"],
    MIDDLEWARE=[],
    DATA_UPLOAD_MAX_MEMORY_SIZE=None,
)
django.setup()

from django.core.asgi import get_asgi_application  # noqa: E402
from django.http import HttpResponse, JsonResponse, StreamingHttpResponse  # noqa: E402
from django.urls import path  # noqa: E402
from django.views.decorators.http import require_POST, require_safe  # noqa: E402


@require_safe
async def hello(request):
    return HttpResponse("hello from Django", content_type="text/plain; charset=utf-8")


@require_safe
async def item(request, item):
    return JsonResponse({"item": item, "query": request.META["QUERY_STRING"]})


@require_POST
async def echo(request):
    return HttpResponse(request.body, content_type=request.META.get("CONTENT_TYPE") or "application/octet-stream")


async def stream(request):
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return StreamingHttpResponse(pieces(), content_type="text/plain")


urlpatterns = [
    path("hello", hello),
    path("items/<str:item>", item),
    path("echo", echo),
    path("stream", stream),
]

app = get_asgi_application()
