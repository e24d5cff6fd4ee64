#!/usr/bin/python3
"""A python grpcio peer of the plugin RPC, for the interop tests.

  peer.py server SOCKET                        serves types.API and the health check on a Unix socket
  peer.py client SOCKET check|stop             makes one call and prints its result as one line
  peer.py client SOCKET exec COMMAND [ARG...]

api_pb2 and health_pb2 come from protoc --python_out (PYTHONPATH names their
folder); the service glue is written here.
"""
import sys
import threading
from concurrent import futures

import grpc

import api_pb2
import health_pb2


def execute(request, context):
    args = list(request.args)
    arg = lambda i: args[i] if i < len(args) else ""
    command = request.command
    if command == "echo":
        return api_pb2.CommandResponse(detail="|".join(args))
    if command == "fail":
        return api_pb2.CommandResponse(result=api_pb2.CommandResponse.FAILURE, detail=arg(0))
    if command == "status":
        context.abort(grpc.StatusCode(next(c.value for c in grpc.StatusCode if c.value[0] == int(arg(0)))), arg(1))
    if command == "big":
        return api_pb2.CommandResponse(detail="x" * int(arg(0)))
    if command == "sleep":
        done = threading.Event()
        context.add_callback(done.set)
        if done.wait(int(arg(0)) / 1000):
            context.abort(grpc.StatusCode.CANCELLED, "cancelled while sleeping")
        return api_pb2.CommandResponse(detail="slept")
    return api_pb2.CommandResponse(result=api_pb2.CommandResponse.FAILURE, detail="unknown command")


def handler(function, request_type, response_type):
    return grpc.unary_unary_rpc_method_handler(
        function, request_deserializer=request_type.FromString, response_serializer=response_type.SerializeToString)


def serve(path):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((
        grpc.method_handlers_generic_handler("types.API", {
            "ExecuteCmd": handler(execute, api_pb2.CommandRequest, api_pb2.CommandResponse),
            "StopPlugin": handler(lambda request, context: api_pb2.StopResponse(),
                                  api_pb2.StopRequest, api_pb2.StopResponse),
        }),
        grpc.method_handlers_generic_handler("grpc.health.v1.Health", {
            "Check": handler(
                lambda request, context: health_pb2.HealthCheckResponse(
                    status=health_pb2.HealthCheckResponse.SERVING, Name="Peer", version="1.2.3"),
                health_pb2.HealthCheckRequest, health_pb2.HealthCheckResponse),
        }),
    ))
    server.add_insecure_port("unix:" + path)
    server.start()
    server.wait_for_termination()


def call(path, method, args):
    with grpc.insecure_channel("unix:" + path) as channel:
        def unary(path, request, response_type):
            return channel.unary_unary(path, request_serializer=type(request).SerializeToString,
                                       response_deserializer=response_type.FromString)(request, timeout=5)
        if method == "check":
            out = unary("/grpc.health.v1.Health/Check", health_pb2.HealthCheckRequest(), health_pb2.HealthCheckResponse)
            return "status=%d name=%s version=%s" % (out.status, out.Name, out.version)
        if method == "stop":
            out = unary("/types.API/StopPlugin", api_pb2.StopRequest(), api_pb2.StopResponse)
            return "result=%d" % out.result
        if method == "exec" and args:
            out = unary("/types.API/ExecuteCmd", api_pb2.CommandRequest(command=args[0], args=args[1:]),
                        api_pb2.CommandResponse)
            return "result=%d detail=%s" % (out.result, out.detail)
    raise SystemExit("unknown method " + method)


def main(argv):
    if len(argv) >= 3 and argv[1] == "server":
        serve(argv[2])
        return 0
    if len(argv) >= 4 and argv[1] == "client":
        try:
            print(call(argv[2], argv[3], argv[4:]))
        except grpc.RpcError as e:
            print("error code=%d message=%s" % (e.code().value[0], e.details()))
            return 1
        return 0
    print("usage: peer.py server SOCKET | peer.py client SOCKET check|stop|exec COMMAND [ARG...]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
