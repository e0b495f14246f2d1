
pong