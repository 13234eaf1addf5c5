"""The engine: the in-process `Engine`, the AI data file's session, the answer
layer (`engine.search`) that turns module calls into verified answers, and the
worker process engine. Applications reach the module only through here."""
