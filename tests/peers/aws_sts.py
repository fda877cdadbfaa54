"""STS AssumeRole for fake_aws.py (scenario key "assume_role").

The request reaches answer() only after fake_aws.py checked its signature, so the keys it was
signed with are known: rec["access_key"].

answer(action, form, rec, scenario) returns (status, body, content type) or None when the
action is not AssumeRole. issued(scenario) lists the temporary keys this module hands out, so
fake_aws.py accepts requests signed with them.

Scenario "assume_role": {role ARN: {"access_key", "secret", "session_token", "expiration",
                                    "trusts": [access key ids allowed to assume it]}}
A role not listed, or a caller not in its "trusts", gets 403 AccessDenied.
"""
from xml.sax.saxutils import escape

NS = "https://sts.amazonaws.com/doc/2011-06-15/"


def issued(scenario):
    return [dict(r) for r in scenario.get("assume_role", {}).values()]


def denied(message):
    return (403, f'<ErrorResponse xmlns="{NS}"><Error><Type>Sender</Type><Code>AccessDenied</Code>'
                 f'<Message>{escape(message)}</Message></Error><RequestId>req-1</RequestId></ErrorResponse>',
            "text/xml")


def answer(action, form, rec, scenario):
    if action != "AssumeRole":
        return None
    arn = form.get("RoleArn", "")
    role = scenario.get("assume_role", {}).get(arn)
    caller = rec.get("access_key", "")
    if role is None:
        return denied(f"no role {arn}")
    if caller not in role.get("trusts", []):
        return denied(f"{caller} is not authorized to perform: sts:AssumeRole on resource: {arn}")
    if not form.get("RoleSessionName"):
        return (400, f'<ErrorResponse xmlns="{NS}"><Error><Code>ValidationError</Code><Message>RoleSessionName '
                     f'missing</Message></Error></ErrorResponse>', "text/xml")
    body = (f'<AssumeRoleResponse xmlns="{NS}"><AssumeRoleResult>'
            f'<AssumedRoleUser><Arn>{escape(arn)}/{escape(form["RoleSessionName"])}</Arn></AssumedRoleUser>'
            f'<Credentials><AccessKeyId>{escape(role["access_key"])}</AccessKeyId>'
            f'<SecretAccessKey>{escape(role["secret"])}</SecretAccessKey>'
            f'<SessionToken>{escape(role.get("session_token", ""))}</SessionToken>'
            f'<Expiration>{escape(role.get("expiration", "2099-01-01T00:00:00Z"))}</Expiration>'
            f'</Credentials></AssumeRoleResult>'
            f'<ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata></AssumeRoleResponse>')
    return (200, body, "text/xml")
