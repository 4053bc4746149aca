#!/usr/bin/env python3
# Stands in for GitHub's API (REST under /api/v3, GraphQL at /api/graphql) over TLS on 127.0.0.1 with the
# test authority's certificate, for the requests the real `gh` makes for the signed-in user, for issues and
# for opening and reading pull requests. It checks the token on every request (a wrong one is answered 401
# Bad credentials), records each request as one JSON line in requests.log, and answers from issues.json:
# {"login": ..., "issues": [...], "pulls": [...]}, each issue in gh's GraphQL form (a number with "pull":
# true is a pull request); a pull request opened is added to "pulls" (number, title, body, base, head,
# draft, state, checks as gh's check contexts).
import http.server, json, os, ssl, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "py"))
from standin_http import serve  # noqa: E402

cert, key, root, token, port_file = sys.argv[1:6]


def load():
    with open(os.path.join(root, "issues.json")) as f:
        return json.load(f)


ISSUE_FIELDS = ["assignees", "author", "body", "closed", "closedAt", "comments", "createdAt", "id", "labels",
                "milestone", "number", "projectCards", "reactionGroups", "state", "title", "updatedAt", "url"]


def node(issue, wanted):
    out = {"__typename": "PullRequest" if issue.get("pull") else "Issue"}
    for k in ["number", "title", "body", "url", "state"]:
        out[k] = issue.get(k, "" if k != "number" else 0)
    out["updatedAt"] = issue.get("updatedAt", "2024-01-01T00:00:00Z")
    out["id"] = "I_%d" % issue["number"]
    out["labels"] = {"nodes": [{"id": n, "name": n, "description": "", "color": "fff"} for n in issue.get("labels", [])],
                     "totalCount": len(issue.get("labels", []))}
    out["assignees"] = {"nodes": [{"id": a, "login": a, "name": a} for a in issue.get("assignees", [])],
                        "totalCount": len(issue.get("assignees", []))}
    comments = []
    for c in issue.get("comments", []):
        comments.append({"id": "c", "author": {"login": c["author"]} if c.get("author") else None,
                         "authorAssociation": "NONE", "body": c["body"], "createdAt": c["createdAt"],
                         "includesCreatedEdit": False, "isMinimized": False, "minimizedReason": "",
                         "reactionGroups": [], "url": "", "viewerDidAuthor": False})
    out["comments"] = {"nodes": comments, "pageInfo": {"hasNextPage": False, "endCursor": ""},
                       "totalCount": len(comments)}
    return out


def save(data):
    path = os.path.join(root, "issues.json")
    with open(path + ".tmp", "w") as f:
        json.dump(data, f)
    os.replace(path + ".tmp", path)


REPO = {"id": "R_1", "name": "r", "owner": {"login": "o"}, "hasIssuesEnabled": True, "description": "",
        "hasWikiEnabled": False, "viewerPermission": "ADMIN", "defaultBranchRef": {"name": "main"}, "parent": None,
        "mergeCommitAllowed": True, "rebaseMergeAllowed": True, "squashMergeAllowed": True}


def pull_node(p):
    node = {"__typename": "PullRequest", "id": "PR_%d" % p["number"], "number": p["number"],
            "url": "https://github.com/o/r/pull/%d" % p["number"], "title": p["title"], "body": p["body"],
            "state": p.get("state", "OPEN"), "isDraft": p.get("draft", False), "baseRefName": p["base"],
            "headRefName": p["head"], "isCrossRepository": False, "reviewDecision": p.get("review", ""),
            "headRepositoryOwner": {"id": "U_1", "login": "o"},
            "headRepository": {"id": "R_1", "name": "r"},
            "commits": {"totalCount": 1, "nodes": [{"commit": {"oid": "0" * 40, "statusCheckRollup": {"contexts": {
                "nodes": p.get("checks", []), "pageInfo": {"hasNextPage": False, "endCursor": ""}}}}}]}}
    # gh asks for the last commit's checks under this alias.
    node["statusCheckRollup"] = node["commits"]
    return node


def graphql(q, v):
    data = load()
    issues = data["issues"]
    pulls = data.setdefault("pulls", [])
    if "query RepositoryInfo" in q:
        return {"data": {"repository": REPO}}
    if "query PullRequestForBranch" in q:
        states = v.get("states")
        found = [pull_node(p) for p in reversed(pulls) if p["head"] == v["headRefName"]
                 and (not states or p.get("state", "OPEN") in states)]
        return {"data": {"repository": {"pullRequests": {"nodes": found}, "defaultBranchRef": {"name": "main"}}}}
    if "query PullRequestByNumber" in q:
        for p in pulls:
            if p["number"] == v["pr_number"]:
                return {"data": {"repository": {"pullRequest": pull_node(p)}}}
        return {"data": {"repository": {"pullRequest": None}},
                "errors": [{"type": "NOT_FOUND", "message": "Could not resolve to a PullRequest"}]}
    if "mutation PullRequestCreate" in q:
        i = v["input"]
        number = 12 + len(pulls)
        pulls.append({"number": number, "title": i["title"], "body": i.get("body", ""), "base": i["baseRefName"],
                      "head": i["headRefName"], "draft": i.get("draft", False)})
        save(data)
        return {"data": {"createPullRequest": {"pullRequest": pull_node(pulls[-1])}}}
    if "__type(name: \"Issue\")" in q:
        return {"data": {"Issue": {"fields": [{"name": n} for n in ISSUE_FIELDS]}}}
    if "query UserCurrent" in q:
        return {"data": {"viewer": {"login": data["login"]}}}
    if "query CommentsForIssue" in q:
        for i in issues:
            if "I_%d" % i["number"] == v.get("id"):
                return {"data": {"node": {"comments": node(i, None)["comments"]}}}
        return {"data": {"node": None}}
    if "query IssueList" in q:
        states = v.get("states") or ["OPEN"]
        found = [node(i, None) for i in issues if not i.get("pull") and i["state"] in states]
        assignee = v.get("assignee")
        if assignee:
            found = [n for n in found if any(a["login"] == assignee for a in n["assignees"]["nodes"])]
        found = found[: v.get("limit", 30)]
        return {"data": {"repository": {"hasIssuesEnabled": True, "issues": {
            "totalCount": len(found), "nodes": found, "pageInfo": {"hasNextPage": False, "endCursor": ""}}}}}
    if "query IssueSearch" in q:
        words = [w for w in v["query"].split() if ":" not in w]
        found = [node(i, None) for i in issues if not i.get("pull")
                 and all(w.lower() in (i["title"] + " " + str(i["number"])).lower() for w in words)]
        found = found[: v.get("limit", 30)]
        return {"data": {"repository": {"hasIssuesEnabled": True}, "search": {
            "issueCount": len(found), "nodes": found, "pageInfo": {"hasNextPage": False, "endCursor": ""}}}}
    if "query IssueByNumber" in q:
        for i in issues:
            if i["number"] == v["number"]:
                return {"data": {"repository": {"hasIssuesEnabled": True, "issue": node(i, None)}}}
        return {"data": {"repository": {"hasIssuesEnabled": True, "issue": None}},
                "errors": [{"type": "NOT_FOUND", "path": ["repository", "issue"],
                            "message": "Could not resolve to an issue or pull request with the number of %d." % v["number"]}]}
    return {"errors": [{"message": "this stand-in does not know that query"}]}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self, code, value):
        body = json.dumps(value).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")
        if self.headers.get("Authorization") != "token " + token:
            return self.answer(401, {"message": "Bad credentials", "documentation_url": "https://docs.github.com"})
        if self.path == "/api/v3/user":
            return self.answer(200, {"login": load()["login"], "id": 1, "type": "User"})
        if self.path == "/api/graphql":
            req = json.loads(body)
            return self.answer(200, graphql(req["query"], req.get("variables") or {}))
        return self.answer(404, {"message": "Not Found"})

    do_GET = handle_any
    do_POST = handle_any


serve(Handler, port_file, cert, key)
