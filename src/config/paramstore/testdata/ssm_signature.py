#!/usr/bin/env python3
# Computes the known-answer signature of paramstore_test.cc's GetParametersByPath request
# independently of the agent's code (standard library only). Run: python3 ssm_signature.py
import hashlib, hmac

access, secret = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
amz_date, day, region, service = "20150830T123600Z", "20150830", "us-east-1", "ssm"
host = "ssm.us-east-1.amazonaws.com"
body = '{"Path":"/agent/","WithDecryption":true}'
headers = {
    "content-type": "application/x-amz-json-1.1",
    "host": host,
    "x-amz-date": amz_date,
    "x-amz-target": "AmazonSSM.GetParametersByPath",
}
signed = ";".join(sorted(headers))
canonical = "\n".join([
    "POST", "/", "",
    "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)),
    signed,
    hashlib.sha256(body.encode()).hexdigest(),
])
scope = f"{day}/{region}/{service}/aws4_request"
to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                     hashlib.sha256(canonical.encode()).hexdigest()])
k = ("AWS4" + secret).encode()
for part in (day, region, service, "aws4_request"):
    k = hmac.new(k, part.encode(), hashlib.sha256).digest()
sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
print(f"AWS4-HMAC-SHA256 Credential={access}/{scope}, SignedHeaders={signed}, Signature={sig}")
