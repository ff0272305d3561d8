import sys, threading; sys.path.insert(0,'/tmp/ht'); import h
h.PORT=int(sys.argv[1])
visits=[h.visitor() for _ in range(8)]
res=[]
def go(v):
    st,c,r=h.signin('alice','alicepassword1',visit=v)
    res.append((st,h.hdr(r,'Retry-After')))
ts=[threading.Thread(target=go,args=(v,)) for v in visits]
[t.start() for t in ts]; [t.join() for t in ts]
print(sorted(res, key=str))
