"""Small applications served side by side by Quelm and uvicorn.

Each one serves the same paths, so that one table of requests runs against
all of them:

- ``GET /hello``: a greeting (only GET and HEAD are allowed there);
- ``GET /items/{item}``: the item and the query string, as JSON;
- ``POST /echo``: the request body, with the request's content type;
- ``GET /stream``: a body sent in three pieces;
- ``/ws``: a WebSocket echo of text messages that closes with code 4000
  after "bye";
- anything else: the framework's own 404.

A module may add paths of its own.
"""
