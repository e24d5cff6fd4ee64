// A grpc-go peer of the plugin RPC, for the interop tests.
//
//	peer server SOCKET                       serves types.API and the health check on a Unix socket
//	peer client SOCKET check|stop            makes one call and prints its result as one line
//	peer client SOCKET exec COMMAND [ARG...]
//
// The messages are written out the way protoc-gen-go writes them (struct
// tags read by the protobuf runtime), so no generator is needed to build it.
package main

import (
	"context"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/golang/protobuf/proto"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"
)

type CommandRequest struct {
	Command string   `protobuf:"bytes,1,opt,name=command,proto3"`
	Args    []string `protobuf:"bytes,2,rep,name=args,proto3"`
}

type CommandResponse struct {
	Result int32  `protobuf:"varint,1,opt,name=result,proto3"`
	Detail string `protobuf:"bytes,2,opt,name=detail,proto3"`
}

type StopRequest struct {
	IsForced string `protobuf:"bytes,1,opt,name=isForced,proto3"`
}

type StopResponse struct {
	Result int32 `protobuf:"varint,1,opt,name=result,proto3"`
}

type HealthCheckRequest struct {
	Service string `protobuf:"bytes,1,opt,name=service,proto3"`
}

type HealthCheckResponse struct {
	Status  int32  `protobuf:"varint,1,opt,name=status,proto3"`
	Name    string `protobuf:"bytes,2,opt,name=Name,proto3"`
	Version string `protobuf:"bytes,3,opt,name=version,proto3"`
}

func (m *CommandRequest) Reset()          { *m = CommandRequest{} }
func (m *CommandRequest) String() string  { return proto.CompactTextString(m) }
func (*CommandRequest) ProtoMessage()     {}
func (m *CommandResponse) Reset()         { *m = CommandResponse{} }
func (m *CommandResponse) String() string { return proto.CompactTextString(m) }
func (*CommandResponse) ProtoMessage()    {}
func (m *StopRequest) Reset()             { *m = StopRequest{} }
func (m *StopRequest) String() string     { return proto.CompactTextString(m) }
func (*StopRequest) ProtoMessage()        {}
func (m *StopResponse) Reset()            { *m = StopResponse{} }
func (m *StopResponse) String() string    { return proto.CompactTextString(m) }
func (*StopResponse) ProtoMessage()       {}
func (m *HealthCheckRequest) Reset()      { *m = HealthCheckRequest{} }
func (m *HealthCheckRequest) String() string {
	return proto.CompactTextString(m)
}
func (*HealthCheckRequest) ProtoMessage()     {}
func (m *HealthCheckResponse) Reset()         { *m = HealthCheckResponse{} }
func (m *HealthCheckResponse) String() string { return proto.CompactTextString(m) }
func (*HealthCheckResponse) ProtoMessage()    {}

// execute answers the commands every peer of the interop tests knows.
func execute(ctx context.Context, in *CommandRequest) (*CommandResponse, error) {
	arg := func(i int) string {
		if i < len(in.Args) {
			return in.Args[i]
		}
		return ""
	}
	switch in.Command {
	case "echo":
		return &CommandResponse{Detail: strings.Join(in.Args, "|")}, nil
	case "fail":
		return &CommandResponse{Result: 1, Detail: arg(0)}, nil
	case "status":
		code, _ := strconv.Atoi(arg(0))
		return nil, status.Error(codes.Code(code), arg(1))
	case "big":
		n, _ := strconv.Atoi(arg(0))
		return &CommandResponse{Detail: strings.Repeat("x", n)}, nil
	case "sleep":
		ms, _ := strconv.Atoi(arg(0))
		select {
		case <-time.After(time.Duration(ms) * time.Millisecond):
			return &CommandResponse{Detail: "slept"}, nil
		case <-ctx.Done():
			return nil, status.Error(codes.DeadlineExceeded, ctx.Err().Error())
		}
	}
	return &CommandResponse{Result: 1, Detail: "unknown command"}, nil
}

func unary(newIn func() interface{}, handle func(context.Context, interface{}) (interface{}, error)) grpc.MethodDesc {
	return grpc.MethodDesc{Handler: func(_ interface{}, ctx context.Context, dec func(interface{}) error,
		_ grpc.UnaryServerInterceptor) (interface{}, error) {
		in := newIn()
		if err := dec(in); err != nil {
			return nil, err
		}
		return handle(ctx, in)
	}}
}

func named(name string, d grpc.MethodDesc) grpc.MethodDesc { d.MethodName = name; return d }

func serve(path string) error {
	api := grpc.ServiceDesc{
		ServiceName: "types.API",
		HandlerType: (*interface{})(nil),
		Methods: []grpc.MethodDesc{
			named("ExecuteCmd", unary(func() interface{} { return new(CommandRequest) },
				func(ctx context.Context, in interface{}) (interface{}, error) {
					return execute(ctx, in.(*CommandRequest))
				})),
			named("StopPlugin", unary(func() interface{} { return new(StopRequest) },
				func(context.Context, interface{}) (interface{}, error) { return &StopResponse{}, nil })),
		},
	}
	health := grpc.ServiceDesc{
		ServiceName: "grpc.health.v1.Health",
		HandlerType: (*interface{})(nil),
		Methods: []grpc.MethodDesc{
			named("Check", unary(func() interface{} { return new(HealthCheckRequest) },
				func(context.Context, interface{}) (interface{}, error) {
					return &HealthCheckResponse{Status: 1, Name: "Peer", Version: "1.2.3"}, nil
				})),
		},
	}
	os.Remove(path)
	lis, err := net.Listen("unix", path)
	if err != nil {
		return err
	}
	s := grpc.NewServer()
	s.RegisterService(&api, struct{}{})
	s.RegisterService(&health, struct{}{})
	return s.Serve(lis)
}

func call(path, method string, args []string) (string, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	conn, err := grpc.DialContext(ctx, "passthrough:///plugin", grpc.WithInsecure(), grpc.WithBlock(),
		grpc.WithContextDialer(func(ctx context.Context, _ string) (net.Conn, error) {
			return (&net.Dialer{}).DialContext(ctx, "unix", path)
		}))
	if err != nil {
		return "", err
	}
	defer conn.Close()
	switch method {
	case "check":
		out := new(HealthCheckResponse)
		err = conn.Invoke(ctx, "/grpc.health.v1.Health/Check", &HealthCheckRequest{}, out)
		return fmt.Sprintf("status=%d name=%s version=%s", out.Status, out.Name, out.Version), err
	case "stop":
		out := new(StopResponse)
		err = conn.Invoke(ctx, "/types.API/StopPlugin", &StopRequest{}, out)
		return fmt.Sprintf("result=%d", out.Result), err
	case "exec":
		if len(args) == 0 {
			return "", fmt.Errorf("exec needs a command")
		}
		out := new(CommandResponse)
		err = conn.Invoke(ctx, "/types.API/ExecuteCmd", &CommandRequest{Command: args[0], Args: args[1:]}, out)
		return fmt.Sprintf("result=%d detail=%s", out.Result, out.Detail), err
	}
	return "", fmt.Errorf("unknown method %q", method)
}

func main() {
	if len(os.Args) >= 3 && os.Args[1] == "server" {
		if err := serve(os.Args[2]); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return
	}
	if len(os.Args) >= 4 && os.Args[1] == "client" {
		line, err := call(os.Args[2], os.Args[3], os.Args[4:])
		if err != nil {
			st, _ := status.FromError(err)
			fmt.Printf("error code=%d message=%s\n", st.Code(), st.Message())
			os.Exit(1)
		}
		fmt.Println(line)
		return
	}
	fmt.Fprintln(os.Stderr, "usage: peer server SOCKET | peer client SOCKET check|stop|exec COMMAND [ARG...]")
	os.Exit(2)
}
