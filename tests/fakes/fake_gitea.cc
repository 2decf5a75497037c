// Stand-in Gitea release server.
