"""A chat model that plays a fixed script of replies: agents without a network.

Import it with examples/ on the module path (PYTHONPATH=examples from the
repository root) to try the README's agent recipes offline; the test suite
uses it the same way.

It binds tools the way provider models do (the OpenAI tool schema travels
with every call as the keyword ``tools``), and keeps what each call was given,
so a test can see what a real model would have read.
"""

from typing import Any, Callable, List, Optional, Union

from langchain_core.language_models.chat_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage
from langchain_core.outputs import ChatGeneration, ChatResult
# langchain-core 0.2 builds its models on pydantic.v1, 1.x on pydantic 2.
try:
    from langchain_core.pydantic_v1 import Field
except ImportError:
    from pydantic import Field
from langchain_core.utils.function_calling import convert_to_openai_tool

Reply = Union[AIMessage, Callable[[List[BaseMessage]], AIMessage]]


def call_forecast(text, call_id="call-1"):
    """The reply of a model that calls the tool "forecast" with ``text`` as its one string argument."""
    return AIMessage(content="", tool_calls=[{"name": "forecast", "args": {"input": text}, "id": call_id}])


class ScriptedChatModel(BaseChatModel):
    script: List[Any]
    # One (messages, tool schemas) pair per call, in call order.
    calls: List[Any] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted"

    def bind_tools(self, tools, **kwargs):
        return self.bind(tools=[convert_to_openai_tool(tool) for tool in tools], **kwargs)

    def _generate(self, messages, stop: Optional[List[str]] = None, run_manager=None, **kwargs) -> ChatResult:
        self.calls.append((list(messages), kwargs.get("tools")))
        if not self.script:
            raise AssertionError(f"the script has no reply left for call {len(self.calls)}")
        reply = self.script.pop(0)
        if callable(reply):
            reply = reply(list(messages))
        return ChatResult(generations=[ChatGeneration(message=reply)])
